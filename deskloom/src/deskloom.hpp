#pragma once
// The application object, owned by the user-interface thread.
