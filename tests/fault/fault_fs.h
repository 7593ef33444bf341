// A storage fault injector for tests: the Nth write-side file operation under one folder fails
// with a chosen errno, and every later one too until the fault is lifted (a disk that is full
// stays full). The operations: opening with O_CREAT (and creat), write, pwrite, fsync and
// fdatasync, rename and link (either name under the folder). Files made by mkstemp and fopen are
// opened inside the C library, out of reach; their writes still count. Writes and syncs count on any descriptor whose
// file lies under the folder, however it was opened.
//
// Linked into a test program, it replaces those C library functions for the whole process and is
// driven through the functions below. Loaded with LD_PRELOAD into another program it is driven by
// its environment: VELLORAN_FAULT_DIR (the folder), VELLORAN_FAULT_OPS (a comma list of create,
// write, fsync, rename; default all), VELLORAN_FAULT_NTH (default 1), VELLORAN_FAULT_ERRNO
// (ENOSPC, EIO or EROFS; default ENOSPC) and VELLORAN_FAULT_SWITCH (a file: faults fire only while
// it exists, so deleting it lifts them). No code of the product knows about any of this.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VL_FAULT_CREATE = 1,
  VL_FAULT_WRITE = 2,
  VL_FAULT_FSYNC = 4,
  VL_FAULT_RENAME = 8,
  VL_FAULT_ALL = 15,
};

// Arms the injector: the `nth` (1-based) matching operation on a path starting with `prefix`, and
// every later one, fail with `err`. `prefix` is absolute: a folder with its trailing '/', or a
// file's path (which also covers its "<name>.tmp").
void vl_fault_arm(const char* prefix, int ops, long nth, int err);
// No operation fails from here on; the count stays readable.
void vl_fault_lift(void);
// Matching operations seen since the last arm, and how many were failed.
long vl_fault_seen(void);
long vl_fault_failed(void);

#ifdef __cplusplus
}
#endif
