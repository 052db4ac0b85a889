// An ordinary shared object: no plugin entry points.
extern "C" __attribute__((visibility("default"))) int TestPluginAnswer() { return 42; }
