#pragma once

// The resources compiled into the client's static libraries: the skin, the
// window-control images and the application icon ("mainwindow") and the
// offline page ("offlinePage"). A static library cannot register its own
// resources, so the program and every test that needs them call this one
// function, which registers all of them; nothing else registers any.
namespace ClientResources {

// Registers every resource once per process; later calls do nothing.
void registerAll();

} // namespace ClientResources
