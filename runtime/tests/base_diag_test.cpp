#include "base/diag.hpp"

#include <gtest/gtest.h>

#include <vector>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_diag_test {

namespace diag = base::diag;

TEST(BaseDiag, RedactHidesEveryByteOfEverySecret) {
  const std::vector<std::string> secrets = {"tok-123", "", "/home/u/acct"};
  EXPECT_EQ(diag::redact("tok-123-/home/u/acct", secrets), "[REDACTED]-[REDACTED]");
  EXPECT_EQ(diag::redact("atok-123tok-123b", secrets), "a[REDACTED][REDACTED]b");
  EXPECT_EQ(diag::redact("nothing here", {}), "nothing here");
  // A token that contains an earlier value of the environment is hidden whole, as are secrets
  // that overlap each other or themselves.
  const std::vector<std::string> nested = {"VALUE1", "sk-VALUE1-tail", "ABCDEF", "DEFGHI", "xyxy"};
  EXPECT_EQ(diag::redact("key sk-VALUE1-tail and VALUE1", nested), "key [REDACTED] and [REDACTED]");
  EXPECT_EQ(diag::redact("xxABCDEFGHIyy xyxyxy", nested), "xx[REDACTED]yy [REDACTED]");
  // Secrets are never searched in a marker.
  EXPECT_EQ(diag::redact("abcd", std::vector<std::string>{"abc", "[REDACTED]d"}), "[REDACTED]d");
  EXPECT_EQ(diag::redact("a sk-VALUE1-tail", nested, "[redacted]"), "a [redacted]");
}

TEST(BaseDiag, RegistryIgnoresTrivialValuesAndCountsRegistrations) {
  diag::register_secret("1");
  diag::register_secret("      ");
  EXPECT_EQ(diag::redact_registered("1 x      y"), "1 x      y");

  diag::register_secret("sk-secret");
  {
    diag::ScopedSecret again("sk-secret");
    diag::ScopedSecret longer("sk-secret-long");
    EXPECT_EQ(diag::redact_registered("a sk-secret-long b sk-secret"), "a [REDACTED] b [REDACTED]");
  }
  EXPECT_EQ(diag::redact_registered("sk-secret"), "[REDACTED]");
  diag::unregister_secret("sk-secret");
  EXPECT_EQ(diag::redact_registered("sk-secret"), "sk-secret");
}

TEST(BaseDiag, RegisteredAndGivenSecretsAreHiddenInOnePassWithTheCallersMarker) {
  diag::ScopedSecret held("vault-held-1");
  const std::vector<base::SecretText> session = {base::SecretText("held-1-and-session"), base::SecretText("")};
  // The two overlap: no byte of either shows.
  EXPECT_EQ(diag::redact_registered("a vault-held-1-and-session b vault-held-1", session, "***"), "a *** b ***");
  EXPECT_EQ(diag::redact_registered("nothing", {}, "***"), "nothing");
}

TEST(BaseDiag, EmitWritesOneRedactedLine) {
  diag::ScopedSecret secret("hunter22");
  testing::internal::CaptureStderr();
  diag::emitf("Workspace host readiness: {}", "line one\r\nline two\n\nkey=hunter22");
  diag::ScopedSecret spaced("pass word9");
  diag::emit("split pass\nword9");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Workspace host readiness: line one line two key=[REDACTED]\nsplit [REDACTED]\n");
}

}  // namespace base_diag_test
