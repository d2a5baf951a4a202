int LowerBase() { return 0; }
