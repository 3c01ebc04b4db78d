// The plug-in's version text, shown to the page by "OnPluginReady" and "version".
#pragma once

extern const char* const PLUGIN_VERSION;
