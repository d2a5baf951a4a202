// Holds the precompiled header that the libraries using Asio or Beast share.
