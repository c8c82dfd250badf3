// The module that holds OpenCV's video capture (see video_backend.h); the
// only code of the project that links opencv_videoio.
#include <opencv2/videoio.hpp>

#include "image_input/video_backend.h"

namespace {

// Each call goes straight to one cv::VideoCapture with no logic of its own, so the capture behaves
// exactly as OpenCV's.
class OpenCvVideoBackend final : public ImageHelper::VideoBackend {
 public:
  bool openFile(const std::string& path) override { return capture_.open(path); }
  bool openCamera(int index) override { return capture_.open(index); }
  bool isOpened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  double get(int property) const override { return capture_.get(property); }
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int korvid_video_backend_version() {
  return ImageHelper::kVideoBackendVersion;
}

// Every call returns a new object owned by the caller; VideoCapture keeps it in a unique_ptr and
// deletes it through the virtual destructor.
extern "C" __attribute__((visibility("default"))) ImageHelper::VideoBackend*
korvid_video_backend_create() {
  return new OpenCvVideoBackend();
}
