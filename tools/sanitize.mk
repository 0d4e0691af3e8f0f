# Compiler flags for `make sanitize`: the package built with AddressSanitizer
# and UndefinedBehaviorSanitizer, loaded into an ordinary R.
CXXFLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer
LDFLAGS = -fsanitize=address,undefined
