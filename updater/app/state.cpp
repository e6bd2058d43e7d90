/*
 * Gives the header's extern declarations their single definitions and starting values.
 */
#include "app/state.h"

namespace quill {

std::string statusText = "verifing update";
int64_t windowWidth = 0;
int64_t windowHeight = 0;
const SDL_Color textColor{255, 255, 255, 255};
Canva* canva = nullptr;
Style style;

}  // namespace quill
