int UpperTestSupport() { return 4; }
