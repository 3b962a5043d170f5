/* A stand-in for libfuse 2 with its symbol versions, lacking fuse_opt_free_args. */
void* fuse_mount(const char* mount_point, void* args) { return 0; }
void* fuse_new(void* chan, void* args, const void* ops, unsigned long size, void* user) { return 0; }
int fuse_loop_mt(void* fuse) { return 0; }
void fuse_exit(void* fuse) {}
void fuse_unmount(const char* mount_point, void* chan) {}
void fuse_destroy(void* fuse) {}
