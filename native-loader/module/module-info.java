/** The classes of the Kelvra native libraries; the loader's package stays inside. */
module com.kelvra.natives {
    exports com.kelvra.tessaron.resolution;
    exports com.kelvra.voskar;
}
