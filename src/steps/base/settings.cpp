/*
 * Defines the mutable run-wide values, which start empty or at their defaults.
 */
#include "steps/base/settings.h"

std::string URL_CURRENT;
std::string CA_CURRENT;
std::string KEY_CURRENT;
std::string PATH_CURRENT;
TransferLimits LIMITS_CURRENT;
