/*
 * Starts the hook at null, so marks call nothing.
 */
#include "common/put_marks.h"

PutMarkHook g_put_mark_hook = nullptr;
