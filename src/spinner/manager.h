// The spinner display: a block of status lines redrawn in place on a
// terminal, ten times a second and whenever a message changes. It knows
// nothing of what the lines are about.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "spinner/spinner.h"
#include "util/context.h"
#include "util/ticker.h"

namespace quarnctl::spinner {

using SpinnerPtr = std::shared_ptr<Spinner>;
// Receives whole frames; each call is one write to the terminal.
using Writer = std::function<void(std::string_view)>;
// Rows of the terminal; 0 when unknown.
using HeightFunc = std::function<int()>;

class SpinnerManager {
 public:
  virtual ~SpinnerManager() = default;
  // Appends a line with the message as given (line feeds kept), status 0.
  virtual SpinnerPtr AddSpinner(std::string message) = 0;
  // A copy of the list of lines, top to bottom; the lines are shared.
  virtual std::vector<SpinnerPtr> GetSpinners() const = 0;
  // Makes the list exactly n lines long, appending empty lines or dropping
  // the last ones.
  virtual void SetSpinnersCount(size_t n) = 0;
  // Hides the cursor, switches wrapping off and starts the render task.
  virtual void Start() = 0;
  // Ends the render task and leaves the final block on screen with the
  // cursor below it, shown, and wrapping on. The display is not used again.
  virtual void Stop() = 0;
};

class spinnerManager : public SpinnerManager {
 public:
  spinnerManager(util::ContextPtr ctx, Writer writer, HeightFunc height);
  ~spinnerManager() override;

  SpinnerPtr AddSpinner(std::string message) override;
  std::vector<SpinnerPtr> GetSpinners() const override;
  void SetSpinnersCount(size_t n) override;
  void Start() override;
  void Stop() override;

  // Draws one frame: the lines that fit the terminal, clear to the end of
  // the screen, then the cursor back to the block's first row. With advance
  // the animation moves to its next frame afterwards. Called by the render
  // task; public so that a frame can be drawn on demand.
  void renderFrame(bool advance);
  int frame() const { return frame_; }

 private:
  void render();
  void setNextFrame();

  std::vector<SpinnerPtr> spinners_;
  mutable std::shared_mutex mutex_;
  Writer writer_;
  HeightFunc height_;
  util::ContextPtr context_;
  util::Channel<bool> done_{1};
  std::shared_ptr<UpdateSignal> hasUpdate_;
  std::unique_ptr<util::Ticker> ticks_;
  std::thread renderTask_;
  // Changed only by the render task; read by Stop after that task ended.
  int frame_ = 0;
};

// A display bound to ctx that draws on standard output.
std::shared_ptr<SpinnerManager> NewSpinnerManager(util::ContextPtr ctx);

}  // namespace quarnctl::spinner
