/*
 * Defines the version text; the header's extern gives this const external linkage.
 */
#include "plugin/version.h"

const char* const PLUGIN_VERSION = "0.1.0.277";
