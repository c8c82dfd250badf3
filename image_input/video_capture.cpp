/*
 * Forwards each VideoCapture call to a VideoBackend made by the video module, which is loaded by
 * dlopen on the first open() of the process. loadedModule() looks up the module's two exported
 * functions, checks its version and keeps either the create function or an error text; every later
 * open() reuses that outcome, so a failed load is not tried again. makeBackend() gives each
 * capture one backend, kept across release() and reopening. All other calls check `backend_` for
 * null first, so a capture that was never opened answers like a closed cv::VideoCapture.
 */
#include "image_input/video_capture.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace ImageHelper {

namespace {

// The module stays loaded until the process ends: its codecs keep threads and
// state that are not made to be unloaded.
struct LoadedModule {
  VideoBackendCreateFn create = nullptr;
  std::string error;  // why `create` is null
};

// The function-local statics with call_once make the load happen once even when several threads
// open captures at the same time, and the returned reference stays valid until exit.
const LoadedModule& loadedModule() {
  static LoadedModule module;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = videoModulePath();
    // RTLD_NOW binds every symbol at load time, so an incomplete module fails here rather than
    // inside a later call; RTLD_LOCAL keeps the module's OpenCV symbols out of the global
    // namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      module.error = "cannot load the video reader " + path + ": " + (why ? why : "unknown error");
      return;
    }
    const auto version =
        reinterpret_cast<VideoBackendVersionFn>(dlsym(handle, kVideoBackendVersionSymbol));
    const auto create =
        reinterpret_cast<VideoBackendCreateFn>(dlsym(handle, kVideoBackendCreateSymbol));
    if (version == nullptr || create == nullptr) {
      module.error = "cannot load the video reader " + path + ": not a korvid video module";
      return;
    }
    // Both sides take kVideoBackendVersion from the same header, so a different number means the
    // module was built against another interface.
    if (version() != kVideoBackendVersion) {
      module.error =
          "cannot load the video reader " + path + ": built for another version of the program";
      return;
    }
    module.create = create;
  });
  return module;
}

}  // namespace

std::string videoModulePath() {
  const char* fromEnvironment = std::getenv("KORVID_VIDEO_MODULE");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  std::error_code error;
  // The error_code overload does not throw; without /proc the module is looked for relative to the
  // current folder.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path bin = error ? std::filesystem::path(".") : exe.parent_path();
  // lexically_normal() collapses the '..' of the relative path, so messages show a plain path.
  return (bin / KORVID_VIDEO_MODULE_FROM_BIN).lexically_normal().string();
}

VideoCapture::~VideoCapture() { release(); }

bool VideoCapture::makeBackend() {
  // Cleared first so that an error from an earlier failed open does not outlive a later successful
  // one.
  loadError_.clear();
  if (backend_ != nullptr) return true;
  const LoadedModule& module = loadedModule();
  if (module.create == nullptr) {
    loadError_ = module.error;
    return false;
  }
  // The capture owns the object the module created and deletes it through VideoBackend's virtual
  // destructor.
  backend_.reset(module.create());
  return true;
}

bool VideoCapture::open(const std::string& path) {
  return makeBackend() && backend_->openFile(path);
}

bool VideoCapture::open(int cameraIndex) {
  return makeBackend() && backend_->openCamera(cameraIndex);
}

bool VideoCapture::isOpened() const { return backend_ != nullptr && backend_->isOpened(); }

bool VideoCapture::read(cv::Mat& frame) {
  if (backend_ == nullptr) {
    // Leaves `frame` empty on failure, as a failed OpenCV read does.
    frame.release();
    return false;
  }
  return backend_->read(frame);
}

bool VideoCapture::set(int property, double value) {
  return backend_ != nullptr && backend_->set(property, value);
}

double VideoCapture::get(int property) const {
  return backend_ == nullptr ? 0.0 : backend_->get(property);
}

void VideoCapture::release() {
  if (backend_ != nullptr) backend_->release();
}

}  // namespace ImageHelper
