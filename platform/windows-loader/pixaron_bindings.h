// What pixaron.dll is given on the fake Windows, wherever the test loader maps it.
#ifndef PIXARON_BINDINGS_H
#define PIXARON_BINDINGS_H

#include "pe_image.h"
#include "pe_machine.h"

#include <vector>

// Its JNI entry, by its plain name.
constexpr char kPixaronEntry[] = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron";

// Its imports: the fake kernel32 and user32, and printf and memset of this C library.
std::vector<PeBinding> pixaronImports();
// What the fake hands it besides: the query that GetProcAddress returns.
std::vector<PeBinding> pixaronHandedOut();
// Its entry, by the plain name, and on x86 by the decorated one too, which must be the same
// function: the process ends, naming both, where they differ.
pe_machine::Entry4 pixaronEntry(const PeImage &image);

#endif
