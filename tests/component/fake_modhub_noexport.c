/* An object-manager library without the GetObjectManager export. */
#define EXPORT __attribute__((visibility("default")))

EXPORT int SomethingElse(void) { return 1; }
