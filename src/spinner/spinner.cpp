/*
 * Draws one display row by appending to the caller's string: a prefix chosen from the status, the
 * filtered message, then the erase and line-end sequences. Setters and Print take the same mutex,
 * so a row shows a status and message that were held at one moment. The colour switch is shared by
 * the whole process and sits outside that mutex, as an atomic.
 */
#include "spinner/spinner.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "spinner/tput.h"
#include "util/neutralise.h"

namespace quarnctl::spinner {

namespace {

constexpr std::array<std::string_view, frameCount> kFrames = {
    "\u2808\u2801", "\u2808\u2811", "\u2808\u2831", "\u2808\u2871", "\u2880\u2871",
    "\u2884\u2871", "\u2884\u2871", "\u2886\u2871", "\u288E\u2871", "\u288E\u2870",
    "\u288E\u2860", "\u288E\u2840", "\u288E\u2801", "\u280E\u2801", "\u280A\u2801",
};

std::atomic<bool> colourOn{true};

// The symbol between two colour codes, or alone when colour is off.
void appendColoured(std::string& out, std::string_view colour, std::string_view symbol) {
  if (colourOn.load(std::memory_order_relaxed)) out += colour;
  out += symbol;
  if (colourOn.load(std::memory_order_relaxed)) out += "\033[0m";
}

void appendPrefix(std::string& out, spinnerStatus status, int frame) {
  switch (status) {
    case statusSuccess:
      out += " ";
      appendColoured(out, "\033[32m", "\u2713");
      out += " ";
      break;
    case statusFailure:
      out += " ";
      appendColoured(out, "\033[31m", "\u2717");
      out += " ";
      break;
    case statusSuspended:
      out += " ";
      appendColoured(out, "\033[33m", "\u23F8");
      out += " ";
      break;
    case statusWaiting: out += " \u231B "; break;
    // The trailing space is joined to the frame, so it lies inside the colour codes. The temporary
    // string lives until the call returns, which keeps the view passed to it valid.
    case statusInProgress: appendColoured(out, "\033[34m", std::string(animationFrame(frame)) + " "); break;
  }
}

}  // namespace

void SetColour(bool enabled) { colourOn.store(enabled, std::memory_order_relaxed); }

std::string_view animationFrame(int frame) {
  // The second modulo keeps the index in range for negative frames, as % keeps the sign in C++: -1
  // gives -1, then 14, and 15 gives 0.
  return kFrames[static_cast<size_t>(((frame % frameCount) + frameCount) % frameCount)];
}

Spinner::Spinner(std::string message, std::shared_ptr<UpdateSignal> hasUpdate)
    : message_(std::move(message)), hasUpdate_(std::move(hasUpdate)) {}

std::string Spinner::GetMessage() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void Spinner::UpdateMessage(std::string_view text) {
  std::lock_guard lock(mutex_);
  message_.clear();
  message_.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(message_), [](char c) { return c != '\n'; });
  notifyHasUpdate();
}

void Spinner::SetStatus(spinnerStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

spinnerStatus Spinner::GetStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Spinner::Print(std::string& out, int frame) const {
  std::lock_guard lock(mutex_);
  appendPrefix(out, status_, frame);
  util::appendNeutralised(out, message_, {.keepLineFeeds = true, .keepTabs = true});
  // Erasing after the message removes what a longer earlier text left on the row.
  out += clearEOL;
  out += "\r\n";
}

void Spinner::notifyHasUpdate() {
  // A full signal already asks for a redraw that will show this message too.
  if (hasUpdate_) hasUpdate_->trySend(true);
}

}  // namespace quarnctl::spinner
