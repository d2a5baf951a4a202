#ifndef LOWER_LOWER_H_
#define LOWER_LOWER_H_

int Lower();

#endif  // LOWER_LOWER_H_
