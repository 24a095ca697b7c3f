#pragma once

// The test environment that the marker file "Base.txt" beside the program
// selects: 1 DEVJA, 2 DEV, 3 DEV2, 4 QA, 5 QA2, 6 DEVLOCAL, 0 for none (no
// file, or any other content). The client's marker texts select the same
// environments; the client numbers them differently.
int developerSwitch();
