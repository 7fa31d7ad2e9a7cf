// One line of the spinner display: a status symbol (or an animation frame)
// and a message. Lines are shared between the display and the code that
// updates them, and each guards its own fields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "util/channel.h"

namespace quarnctl::spinner {

// Selects the prefix drawn before a line's message.
enum spinnerStatus : std::uint8_t {
  statusSuccess,
  statusFailure,
  statusSuspended,
  statusWaiting,
  statusInProgress,
};

inline constexpr int frameCount = 15;
// The animation frame drawn for statusInProgress at index frame (0..14).
std::string_view animationFrame(int frame);

// Colour of the line symbols; on by default. The command line switches it
// off (--no-color, NO_COLOR, TERM=dumb) before the display starts.
void SetColour(bool enabled);

// The display's update signal: one pending flag that never blocks its sender.
using UpdateSignal = util::Channel<bool>;

class Spinner {
 public:
  Spinner(std::string message, std::shared_ptr<UpdateSignal> hasUpdate);

  std::string GetMessage() const;
  // Stores the text without its line feeds (a line must stay one row) and
  // asks the display for a redraw.
  void UpdateMessage(std::string_view text);
  template <class... Args>
  void UpdateMessagef(fmt::format_string<Args...> format, Args&&... args) {
    UpdateMessage(fmt::format(format, std::forward<Args>(args)...));
  }
  // No redraw is asked for: the next tick shows it.
  void SetStatus(spinnerStatus status);
  spinnerStatus GetStatus() const;

  // Appends the line as drawn: prefix, message, clear to end of line, "\r\n".
  void Print(std::string& out, int frame) const;

 private:
  void notifyHasUpdate();

  mutable std::mutex mutex_;
  std::string message_;
  spinnerStatus status_ = statusSuccess;
  std::shared_ptr<UpdateSignal> hasUpdate_;
};

}  // namespace quarnctl::spinner
