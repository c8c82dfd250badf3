// The thread's workspace and when it gives its memory back; see workspace.h.
#include "detector/workspace.h"

namespace april::tag {

Workspace& threadWorkspace() {
  thread_local Workspace workspace;
  return workspace;
}

void releaseLargeWorkspace(double pixels, double keptPixels) {
  if (pixels > keptPixels) threadWorkspace() = Workspace();
}

}  // namespace april::tag
