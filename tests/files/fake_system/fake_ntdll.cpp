// Placeholder tests of a system that knows cloud files: the first function
// recognises nothing, the second takes a read-only file for a partial
// placeholder.
extern "C" __attribute__((visibility("default"))) unsigned char RtlIsCloudFilesPlaceholder(unsigned, unsigned) {
    return 0;
}
extern "C" __attribute__((visibility("default"))) unsigned char RtlIsPartialPlaceholder(unsigned attributes, unsigned) {
    return (attributes & 0x1) ? 1 : 0;
}
