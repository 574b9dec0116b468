#pragma once
// The settings as a part reads and changes them: the loaded settings, the one checked way to
// change them, the program's own bookkeeping, and whether changes are written at all. The
// application implements it; a part is given it at construction and never the application.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "storage/settings.hpp"

namespace settings_store {

// How one change of the settings is written.
struct SavePolicy {
  // What a run whose settings could not be loaded does with the change: keeps it unsaved,
  // refuses it with `refusal`, or writes it anyway.
  enum class Unloaded : std::uint8_t { KeepUnsaved, Refuse, Write };
  Unloaded unloaded = Unloaded::KeepUnsaved;
  // A self-test keeps the change unsaved.
  bool unsaved_in_self_test = false;
  // The change is kept in memory only.
  bool unsaved = false;
  // The save is waited for, so that what the caller does after a change happens only once the
  // change is on disk, and a failed save is known (and put back) when `commit` returns.
  bool awaited = false;
  // A failed save is this followed by the reason ("Could not create room: ").
  std::string_view failed;
  std::string_view refusal = "Settings storage is unavailable";
};

class Store {
 public:
  // The settings as loaded and as changed since; `commit` is the only way to change them.
  virtual const storage::Settings& settings() const = 0;
  // Copies the settings, lets `change` edit them (it answers whether anything changed, or refuses
  // with its sentence), saves as `policy` says and, when the change is refused or the save fails,
  // puts the copy back, so nothing of it stays.
  virtual base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                              const SavePolicy& policy) = 0;
  // The running program's own bookkeeping (tasks, saved terminals and conversations, sessions):
  // `change` answers whether it changed anything; the change is saved, and a failed save keeps it
  // and says why in the status line.
  virtual void record(const std::function<bool(storage::Settings&)>& change) = 0;
  // Hands the settings as they are to the writer; a failed save keeps them and says so.
  virtual void save() = 0;
  // The settings were loaded, so changes are written.
  virtual bool persistent() const = 0;
  // The program runs one of its self-tests, whose changes are never written.
  virtual bool in_self_test() const = 0;

  // The usual policies: saved whenever the settings were loaded, or also kept unsaved in a self-test.
  static SavePolicy saved_when_loaded(std::string_view failed) { return {.failed = failed}; }
  static SavePolicy saved_outside_self_test(std::string_view failed) {
    return {.unsaved_in_self_test = true, .failed = failed};
  }

 protected:
  ~Store() = default;
};

}  // namespace settings_store
