#include "spinner/manager.h"

#include <chrono>
#include <mutex>

#include "spinner/tput.h"
#include "util/waitable.h"

namespace quarnctl::spinner {

using namespace std::chrono_literals;

spinnerManager::spinnerManager(util::ContextPtr ctx, Writer writer, HeightFunc height)
    : writer_(std::move(writer)),
      height_(std::move(height)),
      context_(std::move(ctx)),
      hasUpdate_(std::make_shared<UpdateSignal>(1)) {}

spinnerManager::~spinnerManager() {
  // A display dropped while running must not leave a joinable thread behind.
  if (renderTask_.joinable()) {
    done_.trySend(true);
    renderTask_.join();
  }
}

SpinnerPtr spinnerManager::AddSpinner(std::string message) {
  auto line = std::make_shared<Spinner>(std::move(message), hasUpdate_);
  std::unique_lock lock(mutex_);
  spinners_.push_back(line);
  return line;
}

std::vector<SpinnerPtr> spinnerManager::GetSpinners() const {
  std::shared_lock lock(mutex_);
  return spinners_;
}

void spinnerManager::SetSpinnersCount(size_t n) {
  std::unique_lock lock(mutex_);
  if (spinners_.size() > n) {
    spinners_.resize(n);
    return;
  }
  while (spinners_.size() < n) spinners_.push_back(std::make_shared<Spinner>("", hasUpdate_));
}

void spinnerManager::renderFrame(bool advance) {
  auto lines = GetSpinners();
  size_t count = lines.size();
  int height = height_ ? height_() : 0;
  size_t first = 0;
  if (height > 0 && count >= static_cast<size_t>(height)) {
    // The row under the block holds the cursor, so only height - 1 lines fit
    // without scrolling the top of the block away.
    first = count - static_cast<size_t>(height) + 1;
  }
  std::string out;
  out.reserve((count - first) * 96 + 16);
  for (size_t i = first; i < count; ++i) lines[i]->Print(out, frame_);
  out += clearEOS;
  if (count > first) out += cuu(static_cast<int>(count - first));
  writer_(out);
  if (advance) setNextFrame();
}

void spinnerManager::setNextFrame() { frame_ = (frame_ + 1) % frameCount; }

void spinnerManager::Start() {
  ticks_ = std::make_unique<util::Ticker>(100ms);
  renderTask_ = std::thread([this] { render(); });
}

void spinnerManager::render() {
  writer_(civis);
  writer_(noWrap);
  for (;;) {
    size_t which = util::select({ticks_.get(), hasUpdate_.get(), &done_});
    if (which == 0) {
      if (ticks_->tryReceive()) renderFrame(true);
    } else if (which == 1) {
      if (hasUpdate_->tryReceive()) renderFrame(false);
    } else {
      done_.tryReceive();
      break;
    }
  }
  writer_(wrap);
  writer_(cnorm);
}

void spinnerManager::Stop() {
  if (renderTask_.joinable()) {
    done_.trySend(true);
    renderTask_.join();
  }
  if (ticks_) ticks_->stop();
  std::unique_lock lock(mutex_);
  // Back to the first column: the terminal may have echoed something (such
  // as "^C") at the block's first row since the last frame.
  std::string out = "\r";
  for (const auto& line : spinners_) line->Print(out, frame_);
  out += clearEOS;
  out += cnorm;
  out += wrap;
  writer_(out);
}

std::shared_ptr<SpinnerManager> NewSpinnerManager(util::ContextPtr ctx) {
  return std::make_shared<spinnerManager>(std::move(ctx), writeStdout, ttyHeight);
}

}  // namespace quarnctl::spinner
