// What pixaron.dll is given on the fake Windows, wherever the test loader maps it.
#ifndef PIXARON_BINDINGS_H
#define PIXARON_BINDINGS_H

#include "pe_image.h"

#include <vector>

// Its imports: the fake kernel32 and user32, and printf and memset of this C library.
std::vector<PeBinding> pixaronImports();
// What the fake hands it besides: the query that GetProcAddress returns.
std::vector<PeBinding> pixaronHandedOut();

#endif
