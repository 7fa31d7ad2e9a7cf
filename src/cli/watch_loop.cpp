#include "cli/watch_loop.h"

#include "spinner/spinner.h"

namespace quarnctl::cli {

bool isDone(const graph::TreeNode& node, const LoopSettings& settings) {
  return node.ReadyWithDependencies() || (settings.ignoreSuspended && node.Suspended());
}

bool showResource(const graph::TreeNode& node, const LoopSettings& settings) {
  if (settings.ignoreSuspended && node.Suspended()) return false;
  for (const auto& dep : node.GetDependencies()) {
    if (!dep->ReadyWithDependencies()) return false;
  }
  return true;
}

ProgressUpdate computeProgressUpdate(graph::ObjectMap& objects, const LoopSettings& settings) {
  ProgressUpdate update;
  for (const auto& node : objects.FilterDependencies(settings.target)->Items()) {
    if (isDone(*node, settings)) continue;
    update.allDone = false;
    if (showResource(*node, settings)) update.progress.emplace(node->QualifiedName(), node);
  }
  return update;
}

std::vector<graph::TreeNodePtr> targetTree(graph::ObjectMap& objects, std::string_view target) {
  return objects.FilterDependencies(target)->SortDependencies()->Items();
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  spinner::appendVisible(out, text);
  return out;
}

std::string padRight(std::string_view text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace quarnctl::cli
