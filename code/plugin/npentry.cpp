// Placeholder entry points; replaced by the real NPAPI entry module.
extern "C" __attribute__((visibility("default"))) const char* NP_GetMIMEDescription() {
    return "application/x-zn-skarvel::";
}
extern "C" __attribute__((visibility("default"))) int NP_Initialize(void*, void*) { return 0; }
extern "C" __attribute__((visibility("default"))) int NP_GetEntryPoints(void*) { return 0; }
extern "C" __attribute__((visibility("default"))) int NP_GetValue(void*, int, void*) { return 1; }
extern "C" __attribute__((visibility("default"))) int NP_Shutdown() { return 0; }
