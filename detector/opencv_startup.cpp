// The start-up reference of korvid-detect: the smallest OpenCV program that
// reads an image and runs the aruco AprilTag detector, here on no image at
// all. Its processor time from exec to exit is what loading OpenCV costs, the
// floor that korvid-detect's own start-up (`korvid-detect --version`) is held
// to; see "Start-up" in docs/benchmarks.md.
#include <iostream>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  cv::Mat image;
  if (argc > 1) image = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
  if (image.empty()) image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(255));
  const cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
  cv::aruco::detectMarkers(image, dictionary, corners, ids);
  std::cout << ids.size() << " markers\n";
  return 0;
}
