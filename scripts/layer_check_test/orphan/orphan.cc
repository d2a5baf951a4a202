int Orphan() { return 3; }
