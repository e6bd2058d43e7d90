#pragma once
// What quillmere-sign does, as functions: making the release key pair (keys.h), signing a release
// folder and checking one (release_signing.h).

#include "keys.h"
#include "release_signing.h"
