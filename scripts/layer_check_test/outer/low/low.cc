int OuterLow() { return 5; }
