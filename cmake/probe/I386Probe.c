/* Built with -m32 and run at configure time: whether this host executes i386 programs. */
int main(void) {
  return sizeof(void*) == 4 ? 0 : 1;
}
