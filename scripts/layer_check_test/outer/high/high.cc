int OuterHigh() { return 6; }
