// A system library without SetFileInformationByHandle.
extern "C" __attribute__((visibility("default"))) int FakeKernelMarker() { return 32; }
