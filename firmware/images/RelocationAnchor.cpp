// One absolute address in every image, so that every image carries a base-relocation
// directory: a loader or a flash-build tool that rebases an image (a PEIM is placed at its
// flash address, a driver wherever memory is free) then always finds one, also in a module
// whose code reaches everything relative to the instruction pointer. The link keeps this
// object and its section (see the linker script and the image link flags).
extern "C" {

extern const void* const ImageRelocationAnchor;
__attribute__((used, section(".rdata$reloc_anchor"))) const void* const ImageRelocationAnchor =
    &ImageRelocationAnchor;

}  // extern "C"
