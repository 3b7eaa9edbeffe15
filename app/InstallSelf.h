#pragma once

// Makes sure the program runs as its installed copy. True: start-up may go
// on. False: start-up must end (the copy was started, or a message said why
// installing failed).
bool InstallSelf();
