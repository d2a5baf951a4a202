int Side() { return 2; }
