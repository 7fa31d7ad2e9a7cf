// Draws a spinner display on its standard output until told to stop, for the
// terminal test that runs it inside tmux.
//   spinner_demo INFO_FILE STOP_FILE LINES
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "spinner/manager.h"
#include "spinner/tput.h"

using namespace std::chrono_literals;
using namespace quarnctl;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string info = argv[1];
  const std::string stop = argv[2];
  const int lines = std::atoi(argv[3]);

  auto display = spinner::NewSpinnerManager(util::Context::background());
  for (int i = 1; i <= lines; ++i) {
    auto line = display->AddSpinner(fmt::format("line {}", i));
    if (i % 2 == 0) line->SetStatus(spinner::statusInProgress);
  }
  display->Start();
  display->GetSpinners().back()->UpdateMessage("line\n" + std::to_string(lines) + " updated");
  {
    std::ofstream out(info);
    out << fmt::format("terminal={} height={}\n", spinner::IsTerminal(), spinner::ttyHeight());
  }
  for (int i = 0; i < 1200 && !std::filesystem::exists(stop); ++i) std::this_thread::sleep_for(50ms);
  display->Stop();
  {
    std::ofstream out(info, std::ios::app);
    out << "stopped\n";
  }
  // Keep the pane open for the test to look at; tmux ends it.
  std::this_thread::sleep_for(120s);
  return 0;
}
