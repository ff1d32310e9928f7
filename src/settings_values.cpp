// The build-time settings, passed in by the build as TAVENA_* definitions.
#include "steps/settings.h"

const std::string_view URL_PROD = TAVENA_URL_PROD;
const std::string_view CA_FILE = TAVENA_CA_FILE;
const std::string_view PACKAGE_KEY = TAVENA_PACKAGE_KEY;
const std::string_view INSTALLATION_NAME = TAVENA_INSTALLATION_NAME;
