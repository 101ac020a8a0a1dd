/* A library with nothing in it but what the tests put around it. */
int kvqusb_fixture_answer(void);
int kvqusb_fixture_answer(void) { return 42; }
