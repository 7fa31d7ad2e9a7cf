/*
 * Runs Chromium as a child process and exchanges JSON messages with it over two pipes, each
 * message ended by a NUL byte. Everything goes through call(), which writes a command with a fresh
 * id and reads messages until the reply with that id arrives. Messages met on the way go to
 * handleEvent, which keeps request URLs and script errors. No thread reads in the background, so
 * events are picked up only while some call is waiting. The constructor attaches to a page before
 * it sends page commands, since these need sessionId_.
 */
#include "support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "util/base64.h"
#include "util/files.h"

namespace quarnctl::e2e {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Covers the whole wait for one reply: the deadline is set once per call, so a stream of events
// cannot extend it.
constexpr auto kCallTimeout = std::chrono::seconds(60);

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& workDir, int width, int height) {
  profileDir_ = workDir + "/chromium-profile";
  std::filesystem::remove_all(profileDir_);
  std::filesystem::create_directories(profileDir_);
  int in[2], out[2];
  // The first pipe carries commands to the browser, the second carries replies and events back.
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string logPath = workDir + "/chromium.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The browser reads commands on fd 3 and writes replies on fd 4. Move the
    // pipe ends out of the way first so that dup2 cannot clobber them.
    int cmd = ::fcntl(in[0], F_DUPFD, 10);
    int rep = ::fcntl(out[1], F_DUPFD, 10);
    ::dup2(cmd, 3);
    ::dup2(rep, 4);
    // Without a log file the browser simply keeps the inherited stdout and stderr.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Drops the temporary copies and the remaining original pipe ends. If the child kept the write
    // end of its own command pipe, it would never see end of file there when the parent closes its
    // side.
    for (int fd = 5; fd < 1024; ++fd) ::close(fd);
    std::string profile = "--user-data-dir=" + profileDir_;
    std::string size = "--window-size=" + std::to_string(width) + "," + std::to_string(height);
    const char* argv[] = {"/usr/bin/chromium",
                          "--headless",
                          "--no-sandbox",
                          "--disable-gpu",
                          "--disable-quic",
                          "--no-first-run",
                          "--disable-background-networking",
                          "--disable-component-update",
                          "--disable-sync",
                          "--remote-debugging-pipe",
                          "--hide-scrollbars",
                          profile.c_str(),
                          size.c_str(),
                          "about:blank",
                          nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent has given up its copy of the reply pipe's write end, so a read returns 0 once the
  // browser is gone, and readMessage can report that instead of waiting for the deadline.
  toBrowser_ = in[1];
  fromBrowser_ = out[0];

  // Attach to the page the browser opened, in flat session mode.
  json targets = call("Target.getTargets", json::object(), true);
  std::string targetId;
  for (const auto& t : targets["targetInfos"]) {
    if (t["type"] == "page") targetId = t["targetId"];
  }
  // Creates a page only when the browser listed none; with several, the loop above leaves the last
  // one.
  if (targetId.empty()) targetId = call("Target.createTarget", {{"url", "about:blank"}}, true)["targetId"];
  // Flat mode puts the session id at the top level of each message, where call() adds it. Until
  // this line sessionId_ is empty, so the commands so far address the browser itself.
  sessionId_ = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, true)["sessionId"];
  // Network and Runtime send the events handleEvent records only once enabled, so this must come
  // before the first navigation.
  call("Page.enable");
  call("Network.enable");
  call("Runtime.enable");
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

HeadlessBrowser::~HeadlessBrowser() {
  if (toBrowser_ >= 0) {
    try {
      // Written directly and not through call(), which would wait for a reply and could throw out
      // of the destructor.
      json msg = {{"id", nextId_++}, {"method", "Browser.close"}};
      std::string text = msg.dump() + '\0';
      (void)!::write(toBrowser_, text.data(), text.size());
    } catch (...) {
    }
    ::close(toBrowser_);
  }
  if (pid_ > 0) {
    // Give it a moment to leave on its own, then end it (only our child).
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Marks the child as reaped. Its pid may be reused from now on, so the kill below must not
        // run; it is meant for a child still alive after 50 rounds of 100 ms, about 5 seconds.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing here.
  std::filesystem::remove_all(profileDir_, ec);
}

// Returns the next complete message and keeps any bytes after its NUL in buffer_ for the next
// call. If one read brings a full message and half of another, the first is returned at once and
// the half waits for the rest. A message already buffered is returned even when the deadline has
// passed.
json HeadlessBrowser::readMessage(Clock::time_point deadline) {
  for (;;) {
    auto nul = buffer_.find('\0');
    if (nul != std::string::npos) {
      std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      return json::parse(text);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("timed out waiting for the browser");
    pollfd p{fromBrowser_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // After a poll timeout the next pass finds no time left and throws there.
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser closed its pipe (see chromium.log)");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Entries pile up over the life of the browser, across navigations and with duplicates. Other
// events are dropped.
void HeadlessBrowser::handleEvent(const json& message) {
  if (message.value("method", "") == "Network.requestWillBeSent") {
    requests_.push_back(message["params"]["request"].value("url", ""));
  } else if (message.value("method", "") == "Runtime.exceptionThrown") {
    errors_.push_back(message["params"]["exceptionDetails"].dump());
  }
}

json HeadlessBrowser::call(const std::string& method, json params, bool toBrowser) {
  int id = nextId_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!toBrowser && !sessionId_.empty()) msg["sessionId"] = sessionId_;
  // Adds a real NUL character; the string literal "\0" would add nothing, and the browser would
  // wait for the end of the message.
  std::string text = msg.dump() + '\0';
  if (util::writeAll(toBrowser_, text) != 0) throw std::runtime_error("cannot write to the browser");
  auto deadline = Clock::now() + kCallTimeout;
  for (;;) {
    json reply = readMessage(deadline);
    // Events carry no id, so its presence is tested before the comparison.
    if (reply.contains("id") && reply["id"] == id) {
      if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
      // A command without a result yields an empty object.
      return reply.value("result", json::object());
    }
    handleEvent(reply);
  }
}

void HeadlessBrowser::navigate(const std::string& url) {
  call("Page.navigate", {{"url", url}});
  if (!waitFor("document.readyState === 'complete'")) throw std::runtime_error("page did not load: " + url);
}

// returnByValue delivers the value itself instead of a handle to a page object, and awaitPromise
// delivers what a promise resolves to. An undefined result has no value field and comes back as
// null.
json HeadlessBrowser::eval(const std::string& expression) {
  json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (r.contains("exceptionDetails")) throw std::runtime_error("script error: " + r["exceptionDetails"].dump());
  return r["result"].value("value", json());
}

// Only a real boolean true ends the wait; 1 or a non-empty string does not, so write a comparison.
// A script error throws instead of counting as "not yet". The time is checked between evaluations,
// so a slow one can run past the timeout.
bool HeadlessBrowser::waitFor(const std::string& expression, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (eval(expression) == json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void HeadlessBrowser::mouseMove(double x, double y) {
  call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
}

void HeadlessBrowser::click(double x, double y) {
  mouseMove(x, y);
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    call("Input.dispatchMouseEvent",
         {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  }
}

void HeadlessBrowser::screenshot(const std::string& path) {
  json r = call("Page.captureScreenshot", {{"format", "png"}});
  std::ofstream out(path, std::ios::binary);
  // The protocol sends the image as base64 text inside the JSON reply.
  out << util::base64Decode(r["data"].get<std::string>()).value();
}

void HeadlessBrowser::drag(double x1, double x2, double y) {
  mouseMove(x1, y);
  call("Input.dispatchMouseEvent",
       {{"type", "mousePressed"}, {"x", x1}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  for (int step = 1; step <= 10; ++step) {
    // Ten equal steps: from 100 to 200 the moves go to 110, 120 and so on up to 200, so the
    // pointer is at x2 before the release. The buttons value of 1 tells the page that the left
    // button is held during the move.
    double x = x1 + (x2 - x1) * step / 10;
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}});
  }
  call("Input.dispatchMouseEvent",
       {{"type", "mouseReleased"}, {"x", x2}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
}

std::vector<std::string> HeadlessBrowser::pageErrors() {
  // A round trip with no effect on the page: events queued ahead of its reply are read and
  // recorded first. Without it, errors raised since the last command would be missing.
  eval("0");
  return errors_;
}

std::vector<std::string> HeadlessBrowser::requestedUrls() {
  // Collect events that arrived since the last command.
  eval("0");
  return requests_;
}

}  // namespace quarnctl::e2e
