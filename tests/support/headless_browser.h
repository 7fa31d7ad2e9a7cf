// Headless Chromium driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe): no network port, no extra packages. Used by the
// report's browser test to look at the page as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnctl::e2e {

class HeadlessBrowser {
 public:
  // Starts /usr/bin/chromium with a fresh profile under workDir and opens one
  // page of the given size. Throws std::runtime_error when it cannot.
  HeadlessBrowser(const std::string& workDir, int width, int height);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Sends a command to the page (or to the browser with toBrowser) and
  // returns its result; a protocol error throws.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      bool toBrowser = false);

  void navigate(const std::string& url);
  // Evaluates a script expression in the page and returns its value.
  nlohmann::json eval(const std::string& expression);
  // Polls the expression until it is true; false when the timeout passed.
  bool waitFor(const std::string& expression, std::chrono::seconds timeout = std::chrono::seconds(30));
  void mouseMove(double x, double y);
  void click(double x, double y);
  // Presses the left button at (x1, y), moves to x2 in steps and releases.
  void drag(double x1, double x2, double y);
  void screenshot(const std::string& path);

  // URLs of every request the page made since it was opened.
  std::vector<std::string> requestedUrls();
  // Uncaught script errors of the page.
  std::vector<std::string> pageErrors();

 private:
  nlohmann::json readMessage(std::chrono::steady_clock::time_point deadline);
  void handleEvent(const nlohmann::json& message);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string buffer_;
  int nextId_ = 1;
  std::string sessionId_;
  std::string profileDir_;
  std::vector<std::string> requests_;
  std::vector<std::string> errors_;
};

}  // namespace quarnctl::e2e
