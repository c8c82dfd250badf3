// The thread's workspace and when it gives its memory back; see workspace.h.
#include "detector/workspace.h"

namespace april::tag {

namespace {

// Images up to this many pixels leave their working memory to the thread's
// next call; a larger one hands it back.
constexpr double kKeptWorkspacePixels = 1 << 23;

}  // namespace

Workspace& threadWorkspace() {
  thread_local Workspace workspace;
  return workspace;
}

void releaseLargeWorkspace(double pixels) {
  if (pixels > kKeptWorkspacePixels) threadWorkspace() = Workspace();
}

}  // namespace april::tag
