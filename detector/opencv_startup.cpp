// The start-up reference of korvid-detect: the smallest OpenCV program that
// reads an image and runs the aruco AprilTag detector, here on no image at
// all. Its processor time from exec to exit is what loading OpenCV costs, the
// floor that korvid-detect's own start-up (`korvid-detect --version`) is held
// to; see "Start-up" in docs/benchmarks.md. Given several images it reads and
// detects each in turn, the OpenCV program that korvid-detect's whole run over
// a set of images is compared with.
#include <algorithm>
#include <iostream>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  std::size_t markers = 0;
  for (int i = 1; i < std::max(argc, 2); ++i) {
    cv::Mat image;
    if (i < argc) image = cv::imread(argv[i], cv::IMREAD_GRAYSCALE);
    if (image.empty()) image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(255));
    std::vector<std::vector<cv::Point2f>> corners;
    std::vector<int> ids;
    cv::aruco::detectMarkers(image, dictionary, corners, ids);
    markers += ids.size();
  }
  std::cout << markers << " markers\n";
  return 0;
}
