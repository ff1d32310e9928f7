// The build-time settings, passed in by the build as TAVENA_* definitions.
#include "steps/base/settings.h"

const std::string_view URL_PROD = TAVENA_URL_PROD;
// The roots themselves, not their file's path: a program built with roots must not depend on the
// file it was built from.
const std::string_view CA_ROOTS =
#include TAVENA_CA_ROOTS
    ;
const std::string_view PACKAGE_KEY = TAVENA_PACKAGE_KEY;
const std::string_view INSTALLATION_NAME = TAVENA_INSTALLATION_NAME;
