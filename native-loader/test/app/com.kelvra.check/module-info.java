/** A small modular application that takes the library jar as its dependency. */
module com.kelvra.check {
    requires com.kelvra.natives;
}
