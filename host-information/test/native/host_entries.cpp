/*
 * Supplies the entry table from routines linked into this binary, so the env is unused and one
 * static table serves all calls.
 */
#include "voskar_entries.h"

#include <voskar.h>

#include "com_kelvra_voskar_Platform.h"
#include "com_kelvra_voskar_Quimbar.h"

const VoskarEntries &voskarEntries(JNIEnv *) {
    static const VoskarEntries linked{&throwByName, &CopySerialNumber,
                                      &Java_com_kelvra_voskar_Platform_sizeof,
                                      &Java_com_kelvra_voskar_Quimbar_getQuimbar};
    return linked;
}
