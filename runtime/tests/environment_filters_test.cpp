/*
 * Compares the names two filters select from an inherited environment with exact lists, so a name
 * that is missing, extra, respelled or out of input order fails the test.
 */
#include <gtest/gtest.h>

#include "accounts/environment_filters.hpp"

namespace accounts {
namespace {

using Names = std::vector<std::string>;

TEST(EnvironmentFilters, CandidateRemovalsIgnoreCaseAndKeepSpelling) {
  const InheritedEnvironment inherited = {
      {"PATH", "/bin"},           {"npm_config_cache", "/c"}, {"Bash_Env", "x"},       {"BASH_FUNC_f%%", "() {}"},
      {"NODE_OPTIONS", "--x"},    {"ENVIRONMENT", "prod"},    {"ENV", "/e"},          {"claude_code_oauth_token", "t"},
      {"KIRO_API_KEY", "k"},      {"GITHUB_TOKEN", "g"},      {"NPM_TOKEN", "n"},
  };
  // ENV is selected but ENVIRONMENT stays, so a name that merely begins with ENV must not match;
  // GITHUB_TOKEN stays although NPM_TOKEN goes, so a _TOKEN ending alone is not enough here.
  EXPECT_EQ(candidate_removals(inherited),
            (Names{"npm_config_cache", "Bash_Env", "BASH_FUNC_f%%", "NODE_OPTIONS", "ENV", "claude_code_oauth_token",
                   "KIRO_API_KEY", "NPM_TOKEN"}));
}

TEST(EnvironmentFilters, OpencodeRemovalsTakeEveryCredential) {
  const InheritedEnvironment inherited = {
      {"_API_KEY", "a"},          {"OPENCODE_CONFIG", "c"},   {"PATH", "/bin"},        {"groq_api_key", "g"},
      {"GITHUB_ACCESS_TOKEN", "t"}, {"HF_API_TOKEN", "h"},    {"AWS_REGION", "r"},     {"aws_secret_access_key", "s"},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/g"}, {"OPENCODEX", "o"},
  };
  // The bare _API_KEY is selected, so nothing need precede that ending. OPENCODEX and AWS_REGION
  // stay, so neither the letters OPENCODE nor an AWS_ prefix is enough.
  EXPECT_EQ(opencode_removals(inherited),
            (Names{"_API_KEY", "OPENCODE_CONFIG", "groq_api_key", "GITHUB_ACCESS_TOKEN", "HF_API_TOKEN",
                   "aws_secret_access_key", "GOOGLE_APPLICATION_CREDENTIALS"}));
}

TEST(EnvironmentFilters, EmptyEnvironmentSelectsNothing) {
  EXPECT_TRUE(candidate_removals({}).empty());
  EXPECT_TRUE(opencode_removals({}).empty());
}

}  // namespace
}  // namespace accounts
