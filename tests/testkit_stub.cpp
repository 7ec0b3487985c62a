// Keeps the test kit library non-empty before the fixtures are added.
namespace vilnor_testkit {
int linked = 1;
}
