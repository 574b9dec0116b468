#pragma once
// A dictation service of the test's own for the microphone buttons: the profile in a private
// folder, the generated whisper model that hears any speech as "Hello world." and a recording
// played back in real time as the microphone.

#include <thread>

#include "../../runtime/tests/dictation_support.hpp"
#include "dictation/capture.hpp"
#include "dictation/model.hpp"
#include "dictation_ui/dictation_ui.hpp"

namespace dictation_test {

struct ButtonRig {
  ProfileHome home;
  file_test::TempDir folder{"loomhall-wave"};
  InstalledWhisper model{hello_world_model()};
  std::shared_ptr<dictation::Service> service;

  // `silence_seconds` ends a recording after that much silence; a test that looks at words while
  // the recording still runs takes the longest wait, so that a slow decode on a busy machine still
  // finishes before the recording does.
  explicit ButtonRig(const std::string& wav, std::uint8_t silence_seconds = 3) {
    file_test::write_file(folder.path() / "input.wav", wav);
    dictation::capture::set_host(*dictation::capture::WaveHost::open(folder.path() / "input.wav", {.pace = 1.0}));
    dictation::Preferences preferences;
    preferences.silence_seconds = silence_seconds;
    preferences.auto_send = true;
    EXPECT_TRUE(dictation::model::save_preferences(preferences));
    service = dictation::Service::create({});
    while (!service->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dictation_ui::use_service(service);
  }
  ~ButtonRig() {
    dictation_ui::use_service(nullptr);
    service.reset();
    dictation::capture::set_host(nullptr);
  }
  ButtonRig(const ButtonRig&) = delete;
  ButtonRig& operator=(const ButtonRig&) = delete;
};

}  // namespace dictation_test
