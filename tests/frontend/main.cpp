// The front end's tests run inside one application on Qt's offscreen platform. Test builds trust
// the system's store, which here is the roots the tests make.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SSL_CERT_FILE", TAVENA_TEST_PKI "/ca.pem", 1);
  setenv("SSL_CERT_DIR", "", 1);
  testing::InitGoogleTest(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QApplication application(argc, argv);
  const int status = RUN_ALL_TESTS();
  curl_global_cleanup();
  return status;
}
