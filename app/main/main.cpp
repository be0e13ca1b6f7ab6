// Placeholder entry point until the application object lands.
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    wxInitializer init(argc, argv);
    return init.IsOk() ? 0 : 1;
}
