int Outer() { return 7; }
