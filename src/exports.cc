// The shared library is made of the layers linked whole; its exports are
// the C functions that the layers define with WORKER_API.

